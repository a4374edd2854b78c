// The entry lives in namespace `main` (main/entry.h), which cannot share a translation unit with
// the global function of the same name; this file only hands the arguments over.
int tollenbrook_main(int argc, char** argv);

int main(int argc, char** argv) { return tollenbrook_main(argc, argv); }
