quenlix_fuzz(zip_path SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_path.cpp LIBS quenlix::linker
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/zip_path)
