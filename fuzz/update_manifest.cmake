quenlix_fuzz(update_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_manifest.cpp
             LIBS quenlix::framework_update CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/update_manifest)
