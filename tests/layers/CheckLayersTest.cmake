# Runs the layer check (cmake/CheckLayers.cmake) on small scratch source
# trees and expects it to fail exactly where a file includes a header of a
# layer above its own, naming that file and that include.
#
#   cmake -DCHECK_SCRIPT=<CheckLayers.cmake> -DWORK_DIR=<scratch folder> -P CheckLayersTest.cmake
cmake_minimum_required(VERSION 3.25)

set(failures "")

# One case: name, PASS or FAIL, the texts the check's output must hold (a
# list; "" for none), then pairs of a file below the scratch src folder and
# its one line.
function(layer_case name expect needles)
    set(root "${WORK_DIR}/${name}/src")
    file(REMOVE_RECURSE "${WORK_DIR}/${name}")
    file(MAKE_DIRECTORY "${root}")
    set(pairs ${ARGN})
    while(pairs)
        list(POP_FRONT pairs path line)
        file(WRITE "${root}/${path}" "#pragma once\n\n${line}\n\nint unused();\n")
    endwhile()
    execute_process(
        COMMAND ${CMAKE_COMMAND} -DIMAGREX_LAYER_ROOT=${root} -P ${CHECK_SCRIPT}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(expect STREQUAL "PASS" AND NOT result EQUAL 0)
        string(APPEND failures "\n${name}: the check failed, expected it to pass:\n${output}")
    elseif(expect STREQUAL "FAIL" AND result EQUAL 0)
        string(APPEND failures "\n${name}: the check passed, expected it to fail:\n${output}")
    endif()
    # The message is wrapped to the terminal's width: compare with single spaces.
    string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
    foreach(needle IN LISTS needles)
        string(FIND "${flat}" "${needle}" at)
        if(at EQUAL -1)
            string(APPEND failures "\n${name}: the output does not say '${needle}':\n${output}")
        endif()
    endforeach()
    set(failures "${failures}" PARENT_SCOPE)
endfunction()

layer_case(CoreIncludingImageFails FAIL
    "src/core/WizardState.cpp includes \"image/readWriteInterface.h\": the core layer may include only core"
    core/WizardState.cpp "#include \"image/readWriteInterface.h\""
    core/ByteView.h "#include \"core/Bits.h\""
    image/readWriteInterface.h "#include \"core/ByteView.h\"")
layer_case(AReaderFolderCountsAsFs FAIL
    "src/fs/ntfs/ntfs.cpp includes \"browse/BrowseTree.h\": the fs layer may include only core, image, volumes, fs"
    fs/ntfs/ntfs.cpp "#include \"browse/BrowseTree.h\"")
layer_case(BrowseIncludingRawFails FAIL
    "src/browse/BrowseTree.cpp includes \"raw/CarvedView.h\""
    browse/BrowseTree.cpp "#include \"raw/CarvedView.h\"")
layer_case(AngleBracketsAndSpacesCount FAIL
    "src/volumes/Partition.h includes <fs/FileSystems.h>"
    volumes/Partition.h "  #  include <fs/FileSystems.h>")
layer_case(AFrontEndIsAboveEveryLayer FAIL
    "src/raw/SignatureFile.cpp includes \"app/PageWorker.h\";src/core/Checkpoint.h includes \"cli/CliOutput.h\""
    raw/SignatureFile.cpp "#include \"app/PageWorker.h\""
    core/Checkpoint.h "#include \"cli/CliOutput.h\"")
layer_case(IncludesDownwardAndWithinALayerPass PASS
    "Layer check: 5 files, no include of a higher layer"
    raw/CarvedView.cpp "#include \"browse/BrowseTree.h\""
    browse/BrowseTree.cpp "#include \"fs/FileSystems.h\""
    fs/fat/FatView.cpp "#include \"fs/ntfs/ntfs.h\""
    fs/FileSystems.cpp "#include \"volumes/Partition.h\""
    image/ImageOpener.cpp "#include <unicode/unistr.h>")
layer_case(AnEmptyTreeIsNoPass FAIL
    "no layer folder"
    notes/readme.txt "nothing")

if(failures)
    message(FATAL_ERROR "Layer check cases failed:${failures}")
endif()
message(STATUS "Layer check cases passed")
