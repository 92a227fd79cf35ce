# Generates one C++ source that compiles a folder into the program: every file
# becomes read-only bytes pulled in by the assembler's .incbin (fast even for
# multi-megabyte vendor bundles) plus a table of vorna::http::EmbeddedFile.
#
#   cmake -DSRC_DIR=<folder> -DOUT=<file.cpp> -P embed_static.cmake
#
# Left out: the folder's own build files (CMakeLists.txt, *.cmake, package
# manifests, README.md files), anything whose path has a part starting with "."
# (except the previews in wallpapers/.thumb/) and node_modules.
#
# Joined sources: a folder js/<name>/ (or css/<name>/) is served as the one file
# js/<name>.js (css/<name>.css): its *.js (*.css) files, in the order of their
# names, joined end to end. The page keeps loading one script per name while
# its source is kept one file per concern. The joined files are written beside
# OUT (joined/), rewritten only when their bytes change.
# The output is rewritten only when the list of files, their sizes or their
# modification times change, so an unchanged tree rebuilds nothing.
cmake_minimum_required(VERSION 3.25)

if(NOT SRC_DIR OR NOT OUT)
  message(FATAL_ERROR "embed_static.cmake: SRC_DIR and OUT are required")
endif()

file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${SRC_DIR}" "${SRC_DIR}/*")
list(SORT _files)

# Joined sources: collect each folder's parts, write the joined file, and put it
# in the list in place of its parts.
get_filename_component(_out_dir "${OUT}" DIRECTORY)
set(_joined_dir "${_out_dir}/joined")
set(_joined_names "")
set(_plain "")
foreach(_rel IN LISTS _files)
  if(_rel MATCHES "^(js|css)/([^/.][^/]*)/([^/]+)$")
    set(_kind "${CMAKE_MATCH_1}")
    set(_name "${CMAKE_MATCH_2}")
    set(_part "${CMAKE_MATCH_3}")
    if(_part MATCHES "\\.${_kind}$" AND NOT _part MATCHES "^\\.")
      string(MAKE_C_IDENTIFIER "${_kind}_${_name}" _key)
      if(NOT DEFINED _parts_${_key})
        list(APPEND _joined_names "${_kind}/${_name}")
        set(_parts_${_key} "")
      endif()
      list(APPEND _parts_${_key} "${_rel}")
    endif()
    # Anything else in a joined folder (its README) is not served.
    continue()
  endif()
  list(APPEND _plain "${_rel}")
endforeach()
set(_files "${_plain}")
foreach(_j IN LISTS _joined_names)
  string(REGEX MATCH "^[a-z]+" _kind "${_j}")
  set(_served "${_j}.${_kind}")
  if(EXISTS "${SRC_DIR}/${_served}")
    message(FATAL_ERROR "embed_static.cmake: both ${_served} and the folder ${_j}/ exist; keep one")
  endif()
  string(MAKE_C_IDENTIFIER "${_j}" _key)
  set(_text "")
  foreach(_rel IN LISTS _parts_${_key})
    file(READ "${SRC_DIR}/${_rel}" _body)
    # Each part starts on a line of its own.
    if(NOT _text STREQUAL "" AND NOT _text MATCHES "\n$")
      string(APPEND _text "\n")
    endif()
    string(APPEND _text "${_body}")
  endforeach()
  file(WRITE "${_joined_dir}/${_served}.tmp" "${_text}")
  file(COPY_FILE "${_joined_dir}/${_served}.tmp" "${_joined_dir}/${_served}" ONLY_IF_DIFFERENT)
  file(REMOVE "${_joined_dir}/${_served}.tmp")
  list(APPEND _files "${_served}")
  set(_abs_${_key} "${_joined_dir}/${_served}")
endforeach()
list(SORT _files)

set(_asm "")
set(_decl "")
set(_table "")
set(_stamp "")
set(_i 0)
foreach(_rel IN LISTS _files)
  # The built-in wallpapers' previews live in the dot folder wallpapers/.thumb/.
  if((_rel MATCHES "(^|/)\\." AND NOT _rel MATCHES "^wallpapers/\\.thumb/[^./][^/]*$") OR _rel MATCHES "(^|/)node_modules/")
    continue()
  endif()
  if(_rel STREQUAL "CMakeLists.txt" OR _rel MATCHES "^[^/]*\\.cmake$"
     OR _rel STREQUAL "package.json" OR _rel STREQUAL "package-lock.json"
     OR _rel STREQUAL "README.md")
    continue()
  endif()
  set(_abs "${SRC_DIR}/${_rel}")
  if(_rel MATCHES "^(js|css)/([^/]+)\\.(js|css)$")
    string(REGEX REPLACE "\\.(js|css)$" "" _j "${_rel}")
    string(MAKE_C_IDENTIFIER "${_j}" _key)
    if(DEFINED _abs_${_key})
      set(_abs "${_abs_${_key}}")
    endif()
  endif()
  if(IS_DIRECTORY "${_abs}")
    continue()
  endif()
  file(SIZE "${_abs}" _size)
  file(TIMESTAMP "${_abs}" _mtime "%s" UTC)
  string(APPEND _stamp "// ${_size} ${_mtime}\n")
  # Escape for a C string literal / assembler string.
  string(REPLACE "\\" "\\\\" _absq "${_abs}")
  string(REPLACE "\"" "\\\"" _absq "${_absq}")
  string(REPLACE "\\" "\\\\" _relq "${_rel}")
  string(REPLACE "\"" "\\\"" _relq "${_relq}")
  string(APPEND _asm
    "    \".balign 16\\n\"\n"
    "    \"vorna_static_${_i}:\\n\"\n"
    "    \".incbin \\\"${_absq}\\\"\\n\"\n"
    "    \"vorna_static_${_i}_end:\\n\"\n"
    "    \".byte 0\\n\"\n")
  string(APPEND _decl "extern \"C\" const char vorna_static_${_i}[];\nextern \"C\" const char vorna_static_${_i}_end[];\n")
  string(APPEND _table "    {\"${_relq}\", vorna_static_${_i}, 0},\n")
  string(APPEND _sizes "  kFiles[${_i}].size = static_cast<size_t>(vorna_static_${_i}_end - vorna_static_${_i});\n")
  math(EXPR _i "${_i} + 1")
endforeach()

set(_globals "")
math(EXPR _last "${_i} - 1")
if(_i GREATER 0)
  foreach(_k RANGE 0 ${_last})
    string(APPEND _globals "    \".globl vorna_static_${_k}\\n.hidden vorna_static_${_k}\\n.globl vorna_static_${_k}_end\\n.hidden vorna_static_${_k}_end\\n\"\n")
  endforeach()
endif()

set(_out "// Generated by cmake/embed_static.cmake from ${SRC_DIR}. Do not edit.\n")
string(APPEND _out "${_stamp}")
string(APPEND _out "#include <cstddef>\n\n#include \"http/embedded_fs.h\"\n\n")
if(_i GREATER 0)
  string(APPEND _out "__asm__(\n    \".section .rodata.vorna_static,\\\"a\\\",@progbits\\n\"\n${_globals}${_asm}    \".previous\\n\");\n\n")
  string(APPEND _out "${_decl}\n")
  string(APPEND _out "namespace {\nvorna::http::EmbeddedFile kFiles[] = {\n${_table}};\n}  // namespace\n\n")
else()
  string(APPEND _out "namespace {\nvorna::http::EmbeddedFile* kFiles = nullptr;\n}  // namespace\n\n")
endif()
string(APPEND _out "namespace vorna::http {\n\nconst EmbeddedFS& embeddedFS() {\n  static const EmbeddedFS fs = [] {\n${_sizes}    return EmbeddedFS(kFiles, ${_i});\n  }();\n  return fs;\n}\n\n}  // namespace vorna::http\n")

set(_tmp "${OUT}.tmp")
file(WRITE "${_tmp}" "${_out}")
file(COPY_FILE "${_tmp}" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${_tmp}")
