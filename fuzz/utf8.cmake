quenlix_fuzz(utf8 SOURCES ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp LIBS quenlix::base
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/utf8)
