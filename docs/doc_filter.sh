#!/bin/sh
# Doxygen input filter: the public headers' plain comments become documentation comments
# ("// text" and "/* text" before a declaration, "; // text" after a field).
exec sed -e 's|^\([[:space:]]*\)// |\1/// |' \
         -e 's|\([;,]\)\([[:space:]]*\)// |\1\2///< |' \
         -e 's|^\([[:space:]]*\)/\* |\1/** |' "$1"
