/*
 * Ends the loading of a capture by throwing Refusal with a sentence that tells the user why; the
 * specialised functions word their text and pass it to refuse, so they never return.
 */
#include "kv/capture/Refusal.h"

#include <algorithm>

namespace kv::capture {

void refuse(std::string message) {
    throw Refusal(std::move(message));
}

void refuseLayout() {
    refuse("This capture is not laid out as a .nam file.");
}

void refuseSizes() {
    refuse("This capture is damaged: its network is described with sizes that cannot be.");
}

void refuseTooLarge(std::string_view reason) {
    std::string message = "This capture is too large to play: ";
    message.append(reason).append(".");
    refuse(std::move(message));
}

void refuseDropouts(std::string_view kind) {
    std::string message = "This kind of capture (";
    message.append(kind).append(") cannot be played without risking dropouts, so it is not loaded.");
    refuse(std::move(message));
}

std::string shown(std::string_view text) {
    std::string safe(text.substr(0, std::min<std::size_t>(text.size(), 32)));
    // Works byte by byte: a letter that takes two bytes in UTF-8 becomes two question marks. The
    // casts keep bytes above 127 from comparing as negative where char is signed.
    for (char& c : safe)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    return safe;
}

}  // namespace kv::capture
