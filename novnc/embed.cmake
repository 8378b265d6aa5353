# Turns an unpacked noVNC tree into the program's embedded, read-only copy of it.
#
#   cmake -DTREE=<unpacked noVNC tree> -DOUT=<folder for generated files> -P embed.cmake
#
# Writes OUT/tree_blob.cpp (every file's bytes, pulled in with .incbin), OUT/tree_table.cpp (the
# sorted table of paths, offsets and sizes) and OUT/stamp. Files the program changes or adds are
# staged under OUT/files. Outputs are only rewritten when their text changes, so a rebuild with the
# same tree compiles nothing. Modification times are never recorded.
cmake_minimum_required(VERSION 3.25)

if(NOT TREE OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DTREE=<noVNC tree> -DOUT=<folder> -P embed.cmake")
endif()
file(REAL_PATH "${TREE}" root)
set(staged "${OUT}/files")
file(MAKE_DIRECTORY "${staged}")

# --- What is in the tree ---------------------------------------------------------------------

file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE "${root}" "${root}/*")
list(SORT found)
set(dirs "")
set(files "")        # relative paths of regular files
set(sources "")      # where each file's bytes come from, parallel to `files`
set(links "")        # relative paths of links to files inside the tree
set(link_targets "") # the relative path each link resolves to, parallel to `links`
foreach(rel IN LISTS found)
  if(rel MATCHES "[\"\\\\]")
    message(FATAL_ERROR "noVNC tree: cannot embed the file name '${rel}'")
  endif()
  set(full "${root}/${rel}")
  if(IS_SYMLINK "${full}")
    file(REAL_PATH "${full}" target)
    string(FIND "${target}/" "${root}/" at)
    if(NOT at EQUAL 0 OR NOT EXISTS "${target}" OR IS_DIRECTORY "${target}")
      message(STATUS "noVNC tree: skipping ${rel}, a link that leads to no file of the tree")
      continue()
    endif()
    file(RELATIVE_PATH target_rel "${root}" "${target}")
    list(APPEND links "${rel}")
    list(APPEND link_targets "${target_rel}")
  elseif(IS_DIRECTORY "${full}")
    list(APPEND dirs "${rel}")
  else()
    list(APPEND files "${rel}")
    list(APPEND sources "${full}")
  endif()
endforeach()

# Stages `text` as the content of `rel`, replacing the tree's file or adding a new one.
function(stage rel text)
  set(path "${staged}/${rel}")
  get_filename_component(dir "${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
  list(FIND files "${rel}" index)
  if(index EQUAL -1)
    list(APPEND files "${rel}")
    list(APPEND sources "${path}")
  else()
    list(REMOVE_AT sources ${index})
    list(INSERT sources ${index} "${path}")
  endif()
  set(files "${files}" PARENT_SCOPE)
  set(sources "${sources}" PARENT_SCOPE)
endfunction()

# Inserts `addition` into `text` before (or after) the first `anchor`; a tree without the anchor
# fails the build, since the page would silently lack its addition.
function(insert_at text_var rel anchor addition where)
  string(FIND "${${text_var}}" "${anchor}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "noVNC tree: ${rel} lacks '${anchor}', where the tab-closing handler goes")
  endif()
  if(where STREQUAL "after")
    string(LENGTH "${anchor}" length)
    math(EXPR at "${at} + ${length}")
  endif()
  string(SUBSTRING "${${text_var}}" 0 ${at} head)
  string(SUBSTRING "${${text_var}}" ${at} -1 tail)
  set(${text_var} "${head}${addition}${tail}" PARENT_SCOPE)
endfunction()

function(read_tree_file rel out_var)
  if(NOT EXISTS "${root}/${rel}")
    message(FATAL_ERROR "noVNC tree: ${rel} is missing")
  endif()
  file(READ "${root}/${rel}" text)
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# --- The program's changes -------------------------------------------------------------------

# The page runs with its own default settings.
stage("defaults.json" "{}\n")
stage("mandatory.json" "{}\n")

# Closing or reloading the tab closes the WebSocket from the page's side. In vnc.html the
# connection object is UI.rfb of app/ui.js, which exports UI to the page's module script, where the
# handler goes; vnc_lite.html keeps its own `rfb`.
read_tree_file("app/ui.js" ui)
string(FIND "${ui}" "export default UI;" at)
if(at EQUAL -1)
  message(FATAL_ERROR "noVNC tree: app/ui.js does not export UI, which the tab-closing handler needs")
endif()
read_tree_file("vnc.html" page)
insert_at(page "vnc.html" "import UI from \"./app/ui.js\";\n" [=[
        // Closing or reloading the tab ends the VNC connection from the page's side.
        window.addEventListener("beforeunload", () => {
            console.log("Tab is closing: disconnecting the VNC connection");
            if (UI.rfb) {
                UI.rfb.disconnect();
            }
        });
]=] after)
stage("vnc.html" "${page}")

read_tree_file("vnc_lite.html" lite)
insert_at(lite "vnc_lite.html" "let rfb;\n" [=[
        // Closing or reloading the tab ends the VNC connection from the page's side.
        window.addEventListener("beforeunload", () => {
            console.log("Tab is closing: disconnecting the VNC connection");
            if (rfb) {
                rfb.disconnect();
            }
        });
]=] after)
stage("vnc_lite.html" "${lite}")

# Older pages append the path to "/", so path=/websockify would ask for //websockify, which the
# server redirects and a WebSocket cannot follow. Newer pages resolve the path against their own
# address and lack this line.
set(old_join [=[url += '/' + path;]=])
string(FIND "${ui}" "${old_join}" at)
if(NOT at EQUAL -1)
  string(REPLACE "${old_join}" [=[url += '/' + path.replace(/^\/+/, '');]=] ui "${ui}")
  stage("app/ui.js" "${ui}")
endif()

# Links take the bytes of the file they lead to, changes included.
foreach(link target IN ZIP_LISTS links link_targets)
  list(FIND files "${link}" staged_already)
  if(NOT staged_already EQUAL -1)
    continue()  # a link the program replaced with a file of its own, like defaults.json
  endif()
  list(FIND files "${target}" index)
  if(index EQUAL -1)
    message(STATUS "noVNC tree: skipping ${link}, a link that leads to no file of the tree")
    continue()
  endif()
  list(GET sources ${index} source)
  list(APPEND files "${link}")
  list(APPEND sources "${source}")
endforeach()

# --- The generated sources -------------------------------------------------------------------

# Every entry as "<path><sep><source, empty for a directory>". The separator sorts below every
# character of a name, so sorting the entries sorts their paths in byte order.
string(ASCII 1 sep)
set(entries "novnc${sep}")
foreach(rel IN LISTS dirs)
  list(APPEND entries "novnc/${rel}${sep}")
endforeach()
foreach(rel source IN ZIP_LISTS files sources)
  list(APPEND entries "novnc/${rel}${sep}${source}")
endforeach()
list(SORT entries)

set(blob "")
set(table "")
set(offset 0)
set(file_count 0)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "${sep}" bar)
  string(SUBSTRING "${entry}" 0 ${bar} path)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${entry}" ${rest} -1 source)
  if(source STREQUAL "")
    string(APPEND table "    {\"${path}\", {}, true},\n")
    continue()
  endif()
  file(SIZE "${source}" size)
  file(SHA256 "${source}" sum)
  string(APPEND blob "    \"/* ${sum} ${path} */\\n\"\n    \".incbin \\\"${source}\\\"\\n\"\n")
  string(APPEND table "    {\"${path}\", {hv_novnc_blob + ${offset}, ${size}}, false},\n")
  math(EXPR offset "${offset} + ${size}")
  math(EXPR file_count "${file_count} + 1")
endforeach()

function(write_if_changed path text)
  file(WRITE "${path}.new" "${text}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()

write_if_changed("${OUT}/tree_blob.cpp" "// Generated by novnc/embed.cmake from ${root}; do not edit.
// The bytes of every file of the noVNC tree, back to back, in read-only data. Each file's checksum
// stands next to it so that a compiler cache sees the object change when the bytes do.

__asm__(
#if defined(_WIN32)
    \".section .rdata,\\\"dr\\\"\\n\"
#else
    // Apart from the program's other read-only data, so the pages a tunnel touches there do not
    // bring the tree's bytes into memory with them.
    \".section .lrodata,\\\"a\\\"\\n\"
#endif
    \".balign 16\\n\"
    \".globl hv_novnc_blob\\n\"
    \"hv_novnc_blob:\\n\"
${blob}    \".byte 0\\n\"
    \".text\\n\");
")

write_if_changed("${OUT}/tree_table.cpp" "// Generated by novnc/embed.cmake from ${root}; do not edit.
#include \"novnc/tree.hpp\"

extern \"C\" const char hv_novnc_blob[];

namespace hv::novnc {

namespace {
// ${file_count} files, ${offset} bytes.
const Entry table[] = {
${table}};
}  // namespace

std::span<const Entry> entries() { return table; }

}  // namespace hv::novnc
")

file(TOUCH "${OUT}/stamp")
