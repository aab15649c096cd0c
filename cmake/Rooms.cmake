# SPDX-License-Identifier: MIT
# Rooms: each source folder is a library target that publishes only its own
# headers.  Headers are included by their path from the top of the tree
# ("scsi/aspi.h"), so a target's include directory is a staging folder in
# the build tree that holds links to its own headers alone, under that path.
# A file can then include only what the targets it links publish: an edge
# the design does not allow (the program into the manager, output into app)
# fails to compile instead of growing unnoticed.
#
#   s2t_publish_headers(TARGET [HEADERS h...] [INTERNAL h...])
#     publishes the listed headers of the current folder, or all of its *.h
#     but the INTERNAL ones, which only the target's own sources see.
function(s2t_publish_headers target)
  cmake_parse_arguments(P "" "" "HEADERS;INTERNAL" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(P_HEADERS)
    set(headers ${P_HEADERS})
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    if(P_INTERNAL)
      list(REMOVE_ITEM headers ${P_INTERNAL})
    endif()
  endif()
  set(stage ${CMAKE_BINARY_DIR}/rooms/${target})
  file(MAKE_DIRECTORY ${stage}/${rel})
  foreach(h ${headers})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${stage}/${rel}/${h} SYMBOLIC)
  endforeach()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${stage})
  else()
    target_include_directories(${target} PUBLIC ${stage})
  endif()
  if(P_INTERNAL)
    set(own ${CMAKE_BINARY_DIR}/rooms-internal/${target})
    file(MAKE_DIRECTORY ${own}/${rel})
    foreach(h ${P_INTERNAL})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${own}/${rel}/${h} SYMBOLIC)
    endforeach()
    target_include_directories(${target} PRIVATE ${own})
  endif()
endfunction()
