# Writes the SHA-256 of the desktop module (MODULE) as a C++ source (OUT) that the program links.
file(SHA256 "${MODULE}" digest)
string(REGEX REPLACE "(..)" "0x\\1, " bytes "${digest}")
get_filename_component(name "${MODULE}" NAME)
file(WRITE "${OUT}.new" "// Generated from ${name}; do not edit.
#include \"shell_gtk/module_digest.h\"

namespace shell_gtk {

const char* const kModuleFileName = \"${name}\";
const base::Sha256Digest kModuleDigest { ${bytes}};

}
")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
