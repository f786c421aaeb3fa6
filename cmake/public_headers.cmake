# The public headers as users include them: <animctrl/anim/anim_ctrl.h>,
# <animctrl/host/hsm.h>, ... and the generated <animctrl/version.h>.
#
# The sources include each other from the repository root ("host/hsm.h"),
# which would put generic directories (host/, anim/, pose/, graph/) on a
# user's include path. So each public header is staged into
# ${ANIMCTRL_STAGED_INCLUDE_DIR}/animctrl/ at build time with those includes
# rewritten to <animctrl/...>; the build tree's targets and the installed
# package point users at the staged copies only.

set(ANIMCTRL_STAGED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)

# What a host includes and everything those include. host/json.h is left
# out: it is the library's own RapidJSON helper; so are host/condition_core.h
# and host/transition_style.h, the machines' shared condition and
# transition-style readers built on it.
file(GLOB _animctrl_host_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/host/*.h)
list(REMOVE_ITEM _animctrl_host_headers host/json.h host/condition_core.h host/transition_style.h)
file(GLOB _animctrl_anim_headers CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/anim/*.h)
set(ANIMCTRL_PUBLIC_HEADERS
    ${_animctrl_host_headers} ${_animctrl_anim_headers}
    pose/bone_data.h pose/bone_info.h pose/deferred_pose.h pose/host_allocator.h pose/pose_pool.h
    graph/blend_tree_graph_state.h graph/frame_bound.h graph/frame_context.h)

set(_animctrl_staged)
foreach(header ${ANIMCTRL_PUBLIC_HEADERS})
  set(out ${ANIMCTRL_STAGED_INCLUDE_DIR}/animctrl/${header})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/${header} -DOUT=${out}
            -P ${PROJECT_SOURCE_DIR}/cmake/stage_header.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${header} ${PROJECT_SOURCE_DIR}/cmake/stage_header.cmake
    COMMENT "Staging <animctrl/${header}>" VERBATIM)
  list(APPEND _animctrl_staged ${out})
endforeach()
add_custom_target(animctrl_public_headers DEPENDS ${_animctrl_staged})

# <animctrl/version.h>: the version the headers belong to, for the
# preprocessor; AnimCtrlVersion() gives the loaded library's.
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
               ${ANIMCTRL_STAGED_INCLUDE_DIR}/animctrl/version.h @ONLY)
