// The page server as a browser elsewhere on the machine would meet it: the real program,
// started with a home of its own and stopped by its process id, asked over raw sockets.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TempFolder.h"

extern char** environ;

namespace {

/// kv_page_server in a temporary home; its first line (the address) read on start.
class PageServerProcess {
public:
    PageServerProcess() {
        int out[2];
        if (::pipe(out) != 0) return;
        std::vector<std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) variables.emplace_back(*entry);
        for (char const* name :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            variables.push_back(std::string(name) + "=" + (home / name).string());
        std::vector<char*> envp;
        for (std::string& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        std::string program = KV_PAGE_SERVER;
        char* argv[] = {program.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The address line, waited for up to a minute (a sanitizer build starts slowly).
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char c = 0;
        while (pid > 0 && std::chrono::steady_clock::now() < end) {
            pollfd wait{out[0], POLLIN, 0};
            if (::poll(&wait, 1, 1000) <= 0) continue;
            if (::read(out[0], &c, 1) != 1 || c == '\n') break;
            address += c;
        }
        output = out[0];
    }
    ~PageServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int ignored = 0;
            ::waitpid(pid, &ignored, 0);
        }
        if (output >= 0) ::close(output);
    }
    PageServerProcess(PageServerProcess const&) = delete;
    PageServerProcess& operator=(PageServerProcess const&) = delete;

    /// SIGTERM, then the exit status (0 for a clean end).
    int stop() {
        ::kill(pid, SIGTERM);
        int raw = 0;
        ::waitpid(pid, &raw, 0);
        pid = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

    kv::test::TempFolder home;
    pid_t pid = -1;
    int output = -1;
    std::string address;
};

/// Sends `request` on a fresh connection and reads until the server closes it or a
/// whole answer's head has come; the status line's code, 0 for none.
struct Reply {
    int status = 0;
    std::string text;
};
Reply ask(int port, std::string const& request) {
    int const socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply reply;
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        (void)::send(socket, request.data(), request.size(), MSG_NOSIGNAL);
        auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < end && reply.text.find("\r\n\r\n") == std::string::npos) {
            pollfd wait{socket, POLLIN, 0};
            if (::poll(&wait, 1, 200) <= 0) continue;
            char chunk[4096];
            ssize_t const got = ::recv(socket, chunk, sizeof chunk, 0);
            if (got <= 0) break;
            reply.text.append(chunk, static_cast<std::size_t>(got));
        }
    }
    ::close(socket);
    if (reply.text.starts_with("HTTP/1.1 ")) reply.status = std::stoi(reply.text.substr(9, 3));
    return reply;
}

/// A post's length and body: `count` messages that ask for no answer.
std::string messagesBody(int count) {
    std::string body = "[";
    for (int i = 0; i < count; ++i) body += (i > 0 ? "," : "") + std::string(R"({"loaded":true})");
    body += "]";
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

TEST(PageServerGate, AnswersOnlyItsOwnPageWithTheToken) {
    PageServerProcess server;
    ASSERT_GT(server.pid, 0);
    std::string const prefix = "http://127.0.0.1:";
    ASSERT_TRUE(server.address.starts_with(prefix)) << server.address;
    std::size_t const slash = server.address.find("/?token=", prefix.size());
    ASSERT_NE(slash, std::string::npos) << server.address;
    int const port = std::stoi(server.address.substr(prefix.size(), slash - prefix.size()));
    std::string const token = server.address.substr(slash + 8);
    EXPECT_EQ(token.size(), 32u);
    std::string const host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string const origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    std::string const cookie = "Cookie: kv_page_" + std::to_string(port) + "=" + token + "\r\n";
    std::string const post = "POST /kv/post?page=p HTTP/1.1\r\n";

    struct Case {
        char const* what;
        std::string request;
        int status;
    };
    std::vector<Case> const cases{
        {"the page without the token", "GET / HTTP/1.1\r\n" + host + "\r\n", 403},
        // One character changed: never the token itself, whatever its first character.
        {"the page with a wrong token",
         "GET /?token=" + std::string(1, token[0] == '0' ? '1' : '0') + token.substr(1) + " HTTP/1.1\r\n" +
             host + "\r\n",
         403},
        {"another host name (a rebound name)",
         "GET /?token=" + token + " HTTP/1.1\r\nHost: evil.example:" + std::to_string(port) + "\r\n\r\n",
         403},
        // HTTP/1.1 requires a Host: without one the HTTP library refuses before the gate.
        {"no host name", "GET /?token=" + token + " HTTP/1.1\r\n\r\n", 400},
        {"no host name in HTTP/1.0", "GET /?token=" + token + " HTTP/1.0\r\n\r\n", 403},
        {"two host names", "GET /?token=" + token + " HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n",
         400},
        {"a post from another origin",
         post + host + cookie + "Origin: http://evil.example\r\nContent-Length: 2\r\n\r\n[]", 403},
        {"a post without the token", post + host + origin + "Content-Length: 2\r\n\r\n[]", 403},
        // Refused from the head: the 30 MB are never sent, and the answer comes anyway.
        {"a large post without the token", post + host + "Content-Length: 30000000\r\n\r\n", 403},
        {"a body over the cap", post + host + cookie + "Content-Length: 33554433\r\n\r\n", 400},
        {"a post with the cookie from the page",
         post + host + origin + cookie + "Content-Length: 2\r\n\r\n[]", 204},
        {"the events with the cookie", "GET /kv/events?page=p HTTP/1.1\r\n" + host + cookie + "\r\n", 200},
        // Oversized heads are answered, not cut off with a reset.
        {"a request line of 1 MB", "GET /?" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n" + host + "\r\n",
         414},
        {"a header of 1 MB", "GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
         431},
        // One body of many requests would hold the server's one loop: past the cap it is
        // refused before any is answered.
        {"a post of the most messages", post + host + origin + cookie + messagesBody(256), 204},
        {"a post of one message more", post + host + origin + cookie + messagesBody(257), 413},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(port, c.request).status, c.status);
    }

    Reply const page = ask(port, "GET /?token=" + token + " HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.text.find("Set-Cookie: kv_page_" + std::to_string(port) + "=" + token +
                             "; Path=/; HttpOnly; SameSite=Strict\r\n"),
              std::string::npos)
        << page.text;
    EXPECT_EQ(server.stop(), 0);
}
