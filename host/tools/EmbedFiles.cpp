// kv_embed: the build's own generator of the sources that carry files inside the program.
//
//   kv_embed page <page folder> <output.cpp> <depfile>
//       the table of the page's built files (kv::webui::embeddedFiles), one row per file,
//       sorted by path in byte order, each with its MIME type by extension;
//   kv_embed notices <output.cpp> <depfile> <terms file> <page licences file> [<name> <file>]...
//       the notices text (kv::notices::licencesText): the terms, then each named copyright
//       file (a text already given under another name is not repeated), then the page's
//       licences.
//
// The depfile names every file read and every folder walked, so the build runs the tool
// again when a file changes, appears or goes.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Failure {
    std::string text;
};

std::string readAll(fs::path const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure{"cannot read " + file.string()};
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw Failure{"cannot read " + file.string()};
    return std::move(bytes).str();
}

/// The bytes as adjacent C++ string literals: printable ASCII as itself, everything else
/// as a three-digit octal escape (which, unlike a hexadecimal one, never swallows the
/// digits after it); a new literal after each line break and every 160 characters.
void writeLiteral(std::ostream& out, std::string_view bytes) {
    out << "\n    \"";
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        auto const c = static_cast<unsigned char>(bytes[i]);
        if (c == '\\' || c == '"') {
            out << '\\' << c;
            column += 2;
        } else if (c >= 32 && c < 127 && c != '?') {
            out << c;
            ++column;
        } else {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out << escape;
            column += 4;
        }
        if ((c == '\n' || column >= 160) && i + 1 < bytes.size()) {
            out << "\"\n    \"";
            column = 0;
        }
    }
    out << '"';
}

std::string escapedForDepfile(std::string const& path) {
    std::string result;
    for (char c : path) {
        if (c == ' ' || c == '#' || c == '\\') result += '\\';
        if (c == '$') result += '$';
        result += c;
    }
    return result;
}

void writeDepfile(fs::path const& depfile, fs::path const& output, std::vector<fs::path> const& inputs) {
    std::ofstream out(depfile, std::ios::binary | std::ios::trunc);
    out << escapedForDepfile(output.string()) << ":";
    for (fs::path const& input : inputs) out << " \\\n  " << escapedForDepfile(input.string());
    out << "\n";
    if (!out) throw Failure{"cannot write " + depfile.string()};
}

void writeFile(fs::path const& file, std::string const& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw Failure{"cannot write " + file.string()};
}

/// The page table's MIME types; a built file of any other kind stops the build, so that
/// no row is served with a type the page does not expect.
std::string mimeTypeFor(std::string const& path) {
    static std::map<std::string, std::string> const types{
        {".js", "text/javascript"}, {".css", "text/css"},    {".html", "text/html"}, {".txt", "text/plain"},
        {".svg", "image/svg+xml"},  {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"},
    };
    auto const found = types.find(fs::path(path).extension().string());
    if (found == types.end()) throw Failure{"no MIME type for the page file '" + path + "'"};
    return found->second;
}

int page(fs::path const& folder, fs::path const& output, fs::path const& depfile) {
    if (!fs::is_directory(folder)) throw Failure{"the page folder " + folder.string() + " does not exist"};
    std::vector<fs::path> inputs{folder};
    std::vector<std::pair<std::string, fs::path>> files;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        // Hidden entries (a build tool's own records) are not part of the page.
        if (it->path().filename().string().starts_with(".")) {
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) {
            inputs.push_back(it->path());
        } else if (it->is_regular_file()) {
            files.emplace_back(it->path().lexically_relative(folder).generic_string(), it->path());
            inputs.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());  // std::string compares bytes as unsigned: byte order
    bool const hasIndex =
        std::any_of(files.begin(), files.end(), [](auto const& f) { return f.first == "index.html"; });
    if (!hasIndex) throw Failure{"the page folder " + folder.string() + " has no index.html"};

    std::ostringstream out;
    out << "// Generated by kv_embed from the page's build output; do not edit.\n"
           "#include \"kv/webview/EmbeddedFiles.h\"\n\n"
           "namespace kv::webui {\nnamespace {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "\n// " << files[i].first << "\nconstexpr char file" << i << "[] =";
        writeLiteral(out, readAll(files[i].second));
        out << ";\n";
    }
    out << "\nconstexpr EmbeddedFile table[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        out << "    {\"" << files[i].first << "\", \"" << mimeTypeFor(files[i].first) << "\", {file" << i
            << ", sizeof file" << i << " - 1}},\n";
    }
    out << "};\n\n}  // namespace\n\n"
           "std::span<EmbeddedFile const> embeddedFiles() {\n    return table;\n}\n\n"
           "}  // namespace kv::webui\n";
    writeFile(output, out.str());
    writeDepfile(depfile, output, inputs);
    return 0;
}

int notices(fs::path const& output, fs::path const& depfile, std::vector<std::string> const& arguments) {
    if (arguments.size() < 2 || arguments.size() % 2 != 0)
        throw Failure{"notices needs a terms file, the page's licences file and pairs of a name and a file"};
    std::vector<fs::path> inputs{arguments[0], arguments[1]};
    std::string text = readAll(arguments[0]);
    std::vector<std::pair<std::vector<std::string>, std::string>> sections;
    for (std::size_t i = 2; i < arguments.size(); i += 2) {
        inputs.emplace_back(arguments[i + 1]);
        std::string body = readAll(arguments[i + 1]);
        auto same =
            std::find_if(sections.begin(), sections.end(), [&](auto const& s) { return s.second == body; });
        if (same != sections.end())
            same->first.push_back(arguments[i]);
        else
            sections.push_back({{arguments[i]}, std::move(body)});
    }
    std::string const rule(72, '=');
    for (auto const& [names, body] : sections) {
        std::string heading;
        for (std::string const& name : names) heading += (heading.empty() ? "" : ", ") + name;
        text += "\n\n" + rule + "\n" + heading + "\n" + rule + "\n\n" + body;
    }
    text += "\n\n" + rule + "\nThe web user interface's packages\n" + rule + "\n\n" + readAll(arguments[1]);

    std::ostringstream out;
    out << "// Generated by kv_embed from the terms and the licence files; do not edit.\n"
           "#include \"kv/webview/LicencesText.h\"\n\n"
           "namespace kv::notices {\nnamespace {\n\nconstexpr char text[] =";
    writeLiteral(out, text);
    out << ";\n\n}  // namespace\n\n"
           "std::string_view licencesText() {\n    return {text, sizeof text - 1};\n}\n\n"
           "}  // namespace kv::notices\n";
    writeFile(output, out.str());
    writeDepfile(depfile, output, inputs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> const arguments(argv + 1, argv + argc);
    try {
        if (arguments.size() == 4 && arguments[0] == "page")
            return page(arguments[1], arguments[2], arguments[3]);
        if (arguments.size() >= 3 && arguments[0] == "notices")
            return notices(arguments[1], arguments[2], {arguments.begin() + 3, arguments.end()});
        std::cerr
            << "usage: kv_embed page <folder> <output.cpp> <depfile>\n"
               "       kv_embed notices <output.cpp> <depfile> <terms> <page licences> [<name> <file>]...\n";
        return 2;
    } catch (Failure const& failure) {
        std::cerr << "kv_embed: " << failure.text << "\n";
    } catch (std::exception const& error) {
        std::cerr << "kv_embed: " << error.what() << "\n";
    }
    return 1;
}
