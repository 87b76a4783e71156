quenlix_fuzz(obs_message SOURCES ${CMAKE_CURRENT_LIST_DIR}/obs_message.cpp LIBS quenlix::obs
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/obs_message)
