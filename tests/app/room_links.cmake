# The rooms' link check, configure side: for every library of a window room
# (tv_<room> and tv_<room>_core), everything it links, directly or through
# other targets of the project, written to a file that
# check_room_links.cmake reads at test time. Static libraries leave no trace
# in a binary, so the target graph is the only place to see these links.

# _tv_link_closure(<target> <out> <unfollowed-out>): the targets <target>
# links, directly or transitively (imported ones, such as Qt's, are not
# entered: no room is imported), and the link items that could not be
# followed (generator expressions other than $<LINK_ONLY:...>).
function(_tv_link_closure target out unfollowed_out)
  set(seen "")
  set(unfollowed "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue t)
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(items ${t} ${prop})
      if(NOT items)
        continue()
      endif()
      foreach(item IN LISTS items)
        # A static library keeps its private links as $<LINK_ONLY:...>;
        # "::@" items mark the directory a link was made from.
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(item MATCHES "^::@")
          continue()
        endif()
        if(item MATCHES "\\$<")
          list(APPEND unfollowed "${item}")
          continue()
        endif()
        if(NOT TARGET "${item}")
          continue()  # a system library (rt, ...) or a linker flag
        endif()
        get_target_property(aliased ${item} ALIASED_TARGET)
        if(aliased)
          set(item ${aliased})
        endif()
        if(item IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${item})
        get_target_property(imported ${item} IMPORTED)
        if(NOT imported)
          list(APPEND queue ${item})
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
  set(${unfollowed_out} "${unfollowed}" PARENT_SCOPE)
endfunction()

# _tv_write_room_links(<file>): the rooms, their libraries and what each
# links, as a CMake script of set() lines.
# Called deferred, at the end of the top directory, in its scope: the room
# table is therefore set here.
function(_tv_write_room_links file)
  set(TV_ROOMS workflow preview adjustments finishing batch)
  set(TV_ROOM_TARGETS_workflow tv_workflow tv_workflow_core)
  set(TV_ROOM_TARGETS_preview tv_preview tv_preview_core)
  set(TV_ROOM_TARGETS_adjustments tv_adjustments tv_adjustments_core)
  set(TV_ROOM_TARGETS_finishing tv_finishing tv_finishing_core)
  set(TV_ROOM_TARGETS_batch tv_batch tv_batch_core)
  set(text "# Written at configure time by tests/app/room_links.cmake.\n")
  string(APPEND text "set(TV_ROOMS ${TV_ROOMS})\n")
  foreach(room IN LISTS TV_ROOMS)
    string(APPEND text "set(TV_ROOM_TARGETS_${room} ${TV_ROOM_TARGETS_${room}})\n")
    foreach(target IN LISTS TV_ROOM_TARGETS_${room})
      _tv_link_closure(${target} links unfollowed)
      string(APPEND text "set(TV_LINKS_${target} \"${links}\")\n")
      string(APPEND text "set(TV_UNFOLLOWED_${target} [=[${unfollowed}]=])\n")
    endforeach()
  endforeach()
  file(WRITE ${file} "${text}")
endfunction()
