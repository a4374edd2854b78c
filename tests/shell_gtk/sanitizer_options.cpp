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

// The web engine's script library releases its shared pointers through this program's copies of
// the standard library's inline code, which carry the undefined-behaviour checker's type checks;
// that library is built without type information, so each of its objects looks broken to the
// checker. Its script context goes some seconds after the pages last called the program, so any
// longer run on a display would end there.
#ifdef TB_UBSAN_SUPPRESSIONS
extern "C" const char* __ubsan_default_options() { return "suppressions=" TB_UBSAN_SUPPRESSIONS; }
#endif
