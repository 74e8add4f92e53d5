#pragma once

// Included by exactly one source of each desktop test executable. GTK, WebKit and the
// libraries under them keep caches for the life of the process and never free them; the
// leak checker would report them after every widget test. Leaks whose allocation passes
// through our own code alone still show.

extern "C" char const* __lsan_default_suppressions() {
    return "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libsoup-3.0.so\n"
           "leak:libfontconfig.so\n"
           "leak:libcairo.so\n"
           "leak:libpango\n"
           "leak:libEGL\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libgio-2.0.so\n";
}

extern "C" char const* __lsan_default_options() {
    return "print_suppressions=0";
}
