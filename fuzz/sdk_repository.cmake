quenlix_fuzz(sdk_repository SOURCES ${CMAKE_CURRENT_LIST_DIR}/sdk_repository.cpp LIBS quenlix::linker
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/sdk_repository)
