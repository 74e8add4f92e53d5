// Links: app
// The app's settings file and what is read from its values: the file's scanner, the older
// sound card element and the window place. What reads must survive writing and reading
// again.

#include <cstdlib>

#include "FuzzTarget.h"
#include "FuzzInput.h"
#include "kv/app/AppSettings.h"
#include "kv/app/WindowPlace.h"
#include "kv/app/XmlAttributes.h"

KV_FUZZ_TARGET(settings) {
    std::string_view const text = kv::fuzz::textOf(data, size);
    if (auto const entries = kv::app::AppSettings::read(text)) {
        if (kv::app::AppSettings::read(kv::app::AppSettings::write(*entries)) != entries) std::abort();
    }
    (void)kv::app::xmlAttributes(text, "DEVICESETUP");
    if (auto const place = kv::app::WindowPlace::parse(text)) {
        if (place->width <= 0 || place->height <= 0) std::abort();
        if (kv::app::WindowPlace::parse(place->toString()) != place) std::abort();
    }
    return 0;
}
