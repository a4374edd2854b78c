// The toolkit's libraries keep one-time caches (font configuration, the JavaScript engine's
// tables, the accessibility bridge's bus lookup in the reference D-Bus library) until the process
// ends; they are not this program's leaks.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n"
           "leak:libwebkit2gtk-4.1.so\n"
           "leak:libgtk-3.so\n"
           "leak:libgdk-3.so\n"
           "leak:libglib-2.0.so\n"
           "leak:libgobject-2.0.so\n"
           "leak:libdbus-1.so\n";
}

// The web engine's script library frees its shared pointers through the program's own copies of
// the standard library's inline code, which the undefined-behaviour checker built into; the
// library is built without type information, so the checker takes each of its objects for a bad
// one (its script context is released some seconds after the pages last called the program).
#ifdef TB_UBSAN_SUPPRESSIONS
extern "C" const char* __ubsan_default_options() { return "suppressions=" TB_UBSAN_SUPPRESSIONS; }
#endif
