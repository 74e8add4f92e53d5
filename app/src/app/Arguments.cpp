#include "kv/app/Arguments.h"

#include <string_view>

#include "kv/app/AppSettings.h"
#include "kv/platform/Folders.h"

namespace kv::app {

Arguments defaultArguments() {
    Arguments defaults;
    defaults.settings = AppSettings::defaultFile();
    defaults.data = platform::userDataRoot() / "Korvel";
    return defaults;
}

Arguments parseArguments(std::span<char const* const> arguments, Arguments result) {
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        if (arguments[at] == nullptr) continue;
        std::string_view const option = arguments[at];
        bool const hasValue = at + 1 < arguments.size() && arguments[at + 1] != nullptr;
        if (option == "--data" && hasValue) {
            result.data = arguments[++at];
        } else if (option == "--settings" && hasValue) {
            result.settings = arguments[++at];
        } else if (option == "--no-audio") {
            result.audio = false;
        } else if (option == "--check") {
            result.check = true;
        }
    }
    return result;
}

}  // namespace kv::app
