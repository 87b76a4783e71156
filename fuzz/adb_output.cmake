quenlix_fuzz(adb_output SOURCES ${CMAKE_CURRENT_LIST_DIR}/adb_output.cpp LIBS quenlix::linker
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/adb_output)
