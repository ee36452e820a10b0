# Turns the WHATWG Encoding Standard's table of encodings (whatwg/encodings.json) into a C++
# initializer list of {label, encoding name} pairs sorted by label, so that a lookup can
# bisect it. Run by the build: cmake -DINPUT=<encodings.json> -DOUTPUT=<file.inc> -P <this file>
cmake_minimum_required(VERSION 3.25)

file(READ "${INPUT}" json)
set(rows "")
string(JSON group_count LENGTH "${json}")
math(EXPR last_group "${group_count} - 1")
foreach(g RANGE ${last_group})
    string(JSON encoding_count LENGTH "${json}" ${g} encodings)
    math(EXPR last_encoding "${encoding_count} - 1")
    foreach(e RANGE ${last_encoding})
        string(JSON name GET "${json}" ${g} encodings ${e} name)
        string(JSON label_count LENGTH "${json}" ${g} encodings ${e} labels)
        math(EXPR last_label "${label_count} - 1")
        foreach(l RANGE ${last_label})
            string(JSON label GET "${json}" ${g} encodings ${e} labels ${l})
            list(APPEND rows "{\"${label}\", \"${name}\"},")
        endforeach()
    endforeach()
endforeach()
# Every row starts with the label, so sorting the rows sorts by label (byte order, as the
# lookup compares).
list(SORT rows COMPARE STRING)
list(JOIN rows "\n" body)
file(WRITE "${OUTPUT}.tmp" "// Generated from whatwg/encodings.json by generate_encoding_labels.cmake; do not edit.\n${body}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
