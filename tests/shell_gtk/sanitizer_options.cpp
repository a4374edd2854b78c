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

// What the undefined-behaviour checker is not to report in the toolkit's own code.
extern "C" const char* __ubsan_default_options() { return "suppressions=" TB_UBSAN_SUPPRESSIONS; }
