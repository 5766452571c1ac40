// A sanitized build only (make sanitize): compiled into each program itself, where
// LeakSanitizer looks for it.
//
// Unicorn 2.1 (Debian 13) never frees the wrapper of an array that every engine makes
// (its own g_array_free keeps the wrapper): 32 bytes per engine, allocated in
// g_array_new, that no caller can free. Nothing else is left alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:g_array_new\n"; }
