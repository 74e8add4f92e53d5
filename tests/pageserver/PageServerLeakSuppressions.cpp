// libsoup 3.2 keeps the path it copied from a request line whose version it then refuses
// (a malformed request, answered 400), and never frees it. The refusal tests send such
// lines on purpose. GLib is built without frame pointers, so the suppression needs the
// slow unwinder to see libsoup's frame; other leaks still show.

extern "C" char const* __lsan_default_suppressions() {
    return "leak:soup_headers_parse_request\n";
}

extern "C" char const* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
