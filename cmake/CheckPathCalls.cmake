# Checks that no source outside the platform layer reaches a file by its path, unless the
# allow-list names the source, how many of its lines do so, and why that is safe there:
#   cmake -DSOURCE_DIR=<src> -DALLOW_LIST=<list> -P CheckPathCalls.cmake
# Where another user can change a folder, a path may lead somewhere else between two calls; the
# program reaches such folders through folder handles (platform/FileAccess.h) instead. A line
# counts when it names one of Qt's path-based file classes or the C library's; the names of
# path helpers that touch no file (cleanPath, separators, name filters and flags) do not count.
# Fails, naming each offending source and its lines, when a source has more such lines than
# listed, or fewer (so that the list stays exact and a freed entry cannot hide a new call).
cmake_minimum_required(VERSION 3.16)
include(${CMAKE_CURRENT_LIST_DIR}/Layers.cmake)

if(NOT SOURCE_DIR OR NOT ALLOW_LIST)
    message(FATAL_ERROR "SOURCE_DIR and ALLOW_LIST must be set")
endif()

# Allow-list lines: "<source relative to SOURCE_DIR> <lines>  <why that is safe>"; '#' comments.
file(STRINGS ${ALLOW_LIST} entries REGEX "^[^#]")
foreach(entry ${entries})
    if(entry MATCHES "^([^ \t]+)[ \t]+([0-9]+)[ \t]+(.+)$")
        string(MAKE_C_IDENTIFIER "${CMAKE_MATCH_1}" key)
        set(allowed_${key} ${CMAKE_MATCH_2})
        set(listed_${key} ${CMAKE_MATCH_1})
        list(APPEND listed_keys ${key})
    else()
        message(FATAL_ERROR "Allow-list line without a source, a count and a reason: ${entry}")
    endif()
endforeach()

set(path_classes "QSaveFile|QFile|QDir|QDirIterator|QFileInfo|QTemporaryFile|QTemporaryDir|QLockFile|QSettings|QStorageInfo|fopen|ifstream|ofstream|fstream")
set(problems "")
foreach(layer ${KIV_LAYERS})
    if(layer STREQUAL "platform")
        continue()
    endif()
    file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
    foreach(file ${files})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        # Read whole and split at line ends alone: ';' and brackets are list syntax to CMake.
        file(READ ${file} content)
        string(REPLACE ";" "," content "${content}")
        string(REPLACE "[" "(" content "${content}")
        string(REPLACE "]" ")" content "${content}")
        string(REPLACE "\n" ";" lines "${content}")
        set(found "")
        set(count 0)
        foreach(line ${lines})
            if(line MATCHES "^[ \t]*(//|#[ \t]*include)")
                continue()
            endif()
            string(REGEX REPLACE "//.*$" "" code "${line}")
            string(REGEX REPLACE "\"([^\"\\\\]|\\\\.)*\"" "\"\"" code "${code}")
            # Helpers of path texts and flags, which touch no file.
            string(REGEX REPLACE "QFile::(encodeName|decodeName)" "" code "${code}")
            string(REGEX REPLACE "QDir::(cleanPath|toNativeSeparators|fromNativeSeparators|isAbsolutePath|isRelativePath|listSeparator|separator|homePath|currentPath|tempPath|current\\(\\))" "" code "${code}")
            string(REGEX REPLACE "(QDir|QDirIterator|QFileDevice|QFile|QSettings)::[A-Z][A-Za-z]*" "" code "${code}")
            # A name joined to a folder's, or taken from a path, as text.
            string(REGEX REPLACE "QDir\\(([^()]|\\([^()]*\\))*\\)\\.isRoot" "" code "${code}")
            string(REGEX REPLACE "QDir\\(([^()]|\\([^()]*\\))*\\)\\.filePath" "" code "${code}")
            string(REGEX REPLACE "QFileInfo\\(([^()]|\\([^()]*\\))*\\)\\.(fileName|path|absolutePath|absoluteFilePath|suffix)\\(\\)" "" code "${code}")
            string(REGEX REPLACE "(const )?(QFile|QFileInfo) &[a-zA-Z_]+" "" code "${code}")
            if(code MATCHES "(^|[^A-Za-z0-9_])(${path_classes})([^A-Za-z0-9_]|$)")
                math(EXPR count "${count} + 1")
                string(STRIP "${line}" stripped)
                list(APPEND found "${stripped}")
            endif()
        endforeach()
        string(MAKE_C_IDENTIFIER "${shown}" key)
        list(REMOVE_ITEM listed_keys ${key})
        set(permitted 0)
        if(DEFINED allowed_${key})
            set(permitted ${allowed_${key}})
        endif()
        if(NOT count EQUAL permitted)
            list(JOIN found "\n      " shown_lines)
            list(APPEND problems
                "${shown}: ${count} lines reach files by path, the allow-list permits ${permitted}\n      ${shown_lines}")
        endif()
    endforeach()
endforeach()

foreach(key ${listed_keys})
    list(APPEND problems "${listed_${key}}: listed, but there is no such source")
endforeach()

if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Path-based file calls outside the allow-list (${ALLOW_LIST}):\n  ${text}")
endif()
