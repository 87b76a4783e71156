quenlix_fuzz(usbmux_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/usbmux_reply.cpp LIBS quenlix::usbmux
             CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/usbmux_reply)
