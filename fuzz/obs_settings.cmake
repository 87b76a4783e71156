quenlix_fuzz(obs_settings SOURCES ${CMAKE_CURRENT_LIST_DIR}/obs_settings.cpp LIBS quenlix::obs
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/obs_settings)
