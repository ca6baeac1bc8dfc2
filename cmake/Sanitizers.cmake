if(OX_SANITIZE)
  message(STATUS "Building with -fsanitize=${OX_SANITIZE}")
  add_compile_options(-fsanitize=${OX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${OX_SANITIZE})
  if(OX_SANITIZE MATCHES "undefined")
    # The HTTP library's header-only templates are instantiated in our code but their objects
    # are made in the uninstrumented library, which the vptr check reports falsely.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()
