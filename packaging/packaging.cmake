# `cmake --install` and `cpack -G DEB`: the programs, their resources, the launcher entry, the
# icon and the AppStream metainfo, where freedesktop.org desktops and software centres look.

# Plain bin/ and share/ rather than GNUInstallDirs: an installed program finds its resources at
# <exe dir>/../share/kalvoro, so the two must stay siblings.
set(KALVORO_RESOURCE_DESTINATION share/kalvoro)
set(KALVORO_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS kalvoro kalvoro-server kalvoro-convert RUNTIME DESTINATION bin)

# kalvoro-convert's man page, made from its --help; its bash completion.
include(GNUInstallDirs)
set(KALVORO_CONVERT_MAN ${CMAKE_CURRENT_BINARY_DIR}/kalvoro-convert.1)
add_custom_command(OUTPUT ${KALVORO_CONVERT_MAN}
  COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:kalvoro-convert> -DNAME=kalvoro-convert
    "-DSUMMARY=make animated GIFs of stretches of videos" -DOUTPUT=${KALVORO_CONVERT_MAN}
    -P ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS kalvoro-convert ${CMAKE_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Making the kalvoro-convert man page")
add_custom_target(kalvoro_convert_man ALL DEPENDS ${KALVORO_CONVERT_MAN})
install(FILES ${KALVORO_CONVERT_MAN} DESTINATION share/man/man1)
install(FILES ${KALVORO_PACKAGING_DIR}/completion/kalvoro-convert
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(DIRECTORY ${KALVORO_SOURCE_DIR}/templates ${KALVORO_SOURCE_DIR}/static
  DESTINATION ${KALVORO_RESOURCE_DESTINATION})

# An installed build takes its tools (FFmpeg's programs, and gifsicle for the best quality)
# from share/kalvoro/bin and nowhere else: there they are links to this system's programs, as
# found now.
set(KALVORO_TOOL_LINKS_DIR ${CMAKE_CURRENT_BINARY_DIR}/tool_links)
file(MAKE_DIRECTORY ${KALVORO_TOOL_LINKS_DIR})
foreach(tool ffmpeg ffprobe gifsicle)
  string(TOUPPER ${tool} upper_tool)
  find_program(KALVORO_${upper_tool}_PROGRAM ${tool})
  set(link_target ${KALVORO_${upper_tool}_PROGRAM})
  if(NOT link_target)
    set(link_target /usr/bin/${tool})
    message(WARNING "${tool} not found: the installed ${tool} link will point to ${link_target}")
  endif()
  file(CREATE_LINK ${link_target} ${KALVORO_TOOL_LINKS_DIR}/${tool} SYMBOLIC)
  install(FILES ${KALVORO_TOOL_LINKS_DIR}/${tool} DESTINATION ${KALVORO_RESOURCE_DESTINATION}/bin)
endforeach()

install(FILES ${KALVORO_PACKAGING_DIR}/${KALVORO_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${KALVORO_PACKAGING_DIR}/${KALVORO_APP_ID}.metainfo.xml DESTINATION share/metainfo)

set(KALVORO_ICON_SVG ${KALVORO_PACKAGING_DIR}/${KALVORO_APP_ID}.svg)
install(FILES ${KALVORO_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)

# Fixed-size icons for menus and docks that do not draw SVG, when a renderer is at hand.
set(KALVORO_ICON_SIZES 48 256)
find_program(KALVORO_RSVG_CONVERT rsvg-convert)
find_program(KALVORO_IMAGEMAGICK_CONVERT convert)
if(KALVORO_RSVG_CONVERT OR KALVORO_IMAGEMAGICK_CONVERT)
  set(KALVORO_ICON_PNGS)
  foreach(size ${KALVORO_ICON_SIZES})
    set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/${KALVORO_APP_ID}.png)
    if(KALVORO_RSVG_CONVERT)
      set(render ${KALVORO_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${KALVORO_ICON_SVG})
    else()
      # The 128 px drawing read at 3 × size dpi (not 96) comes out at four times the size, and
      # scaling it down gives smooth edges.
      math(EXPR density "${size} * 3")
      set(render ${KALVORO_IMAGEMAGICK_CONVERT} -background none -density ${density}
        ${KALVORO_ICON_SVG} -resize ${size}x${size} ${png})
    endif()
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${render}
      DEPENDS ${KALVORO_ICON_SVG}
      COMMENT "Rendering the ${size} px icon")
    list(APPEND KALVORO_ICON_PNGS ${png})
    install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(kalvoro_icons ALL DEPENDS ${KALVORO_ICON_PNGS})
else()
  set(KALVORO_ICON_SIZES)
  message(STATUS "Neither rsvg-convert nor convert found: only the scalable icon is installed")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kalvoro)
set(CPACK_PACKAGE_CONTACT "The Kalvoro developers <kalvoro@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Turn a stretch of an MP4 video into an animated GIF")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://github.com/kalvoro/kalvoro)
# CPack takes the summary as the first line of the Description field; this is the rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Kalvoro is a desktop application that makes an animated GIF from part of an
MP4 video: pick a video, preview it, choose the start and end, the frame rate
and the width, and convert. kalvoro-server offers the same service to a web
browser.")
# The libraries the programs link come from dpkg-shlibdeps; the FFmpeg programs are run as
# children, and GStreamer's decoders let the web view preview H.264 videos.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS ffmpeg)
# Without gifsicle the best quality goes on with FFmpeg alone, a little larger.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "gifsicle, gstreamer1.0-libav, gstreamer1.0-plugins-good, fonts-ipafont-gothic | fonts-noto-cjk")
set(CPACK_PRE_BUILD_SCRIPTS ${KALVORO_PACKAGING_DIR}/deb_tool_links.cmake)
include(CPack)
