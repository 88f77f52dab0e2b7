# Link data of the kind room_links.cmake writes, with one forbidden link: the
# adjustments window linking the preview room's library (it must get the
# preview through ShellControllers instead).
set(TV_ROOMS workflow preview adjustments)
set(TV_ROOM_TARGETS_workflow tv_workflow tv_workflow_core)
set(TV_ROOM_TARGETS_preview tv_preview tv_preview_core)
set(TV_ROOM_TARGETS_adjustments tv_adjustments tv_adjustments_core)
set(TV_LINKS_tv_workflow "tv_workflow_core;tv_shell;tv_shell_core;Qt6::Widgets")
set(TV_LINKS_tv_workflow_core "tv_shell_core;Qt6::Core")
set(TV_LINKS_tv_preview "tv_preview_core;tv_shell;tv_shell_core;Qt6::Widgets")
set(TV_LINKS_tv_preview_core "tv_shell_core;Qt6::Core")
set(TV_LINKS_tv_adjustments "tv_adjustments_core;tv_shell;tv_preview;tv_preview_core;Qt6::Widgets")
set(TV_LINKS_tv_adjustments_core "tv_shell_core;Qt6::Core")
