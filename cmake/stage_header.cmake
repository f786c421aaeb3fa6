# Copies the public header IN to OUT with its includes of the library's own
# headers ("host/hsm.h") rewritten to <animctrl/host/hsm.h>. OUT is only
# rewritten when its text changes, so unchanged headers rebuild nothing.
file(READ ${IN} text)
string(REGEX REPLACE "#include \"((anim|host|pose|graph)/[^\"]+)\"" "#include <animctrl/\\1>"
       text "${text}")
file(WRITE ${OUT}.tmp "${text}")
configure_file(${OUT}.tmp ${OUT} COPYONLY)
file(REMOVE ${OUT}.tmp)
