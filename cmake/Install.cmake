# What `cmake --install` puts where, and the Debian package made from it by
# `cpack -G DEB`. The installed programs find their data in
# PREFIX/share/imagrex, the folder beside their own bin folder.
include(GNUInstallDirs)
# Named after the package, not the project.
set(IMAGREX_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/imagrex)

install(TARGETS imagrex-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_BINARY_DIR}/src/cli/FileSetting.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/imagrex)
install(FILES ${PROJECT_SOURCE_DIR}/data/imagrex-cli.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME imagrex-cli)

if(IMAGREX_GUI)
    install(TARGETS imagrex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_SOURCE_DIR}/data/imagrex.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    # What software centres show of the program.
    install(FILES ${PROJECT_SOURCE_DIR}/data/imagrex.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
    install(FILES ${PROJECT_SOURCE_DIR}/src/app/resources/imagrex.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    install(DIRECTORY ${IMAGREX_ICON_DIR}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor
            FILES_MATCHING PATTERN "*.png")
    # Desktops pick up a new icon or desktop entry after their caches are
    # refreshed; the Debian package's triggers do that by themselves.
endif()

# The manual pages, written in scdoc and turned into roff by the build.
find_program(SCDOC scdoc)
if(SCDOC)
    set(_man_pages imagrex-cli)
    if(IMAGREX_GUI)
        list(APPEND _man_pages imagrex)
    endif()
    set(_man_outputs)
    foreach(page IN LISTS _man_pages)
        set(_source ${PROJECT_SOURCE_DIR}/docs/man/${page}.1.scd)
        set(_output ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
        add_custom_command(
            OUTPUT ${_output}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
            COMMAND sh -c "'${SCDOC}' < '${_source}' | gzip -9n > '${_output}'"
            DEPENDS ${_source}
            COMMENT "Writing the manual page ${page}(1)"
            VERBATIM
        )
        list(APPEND _man_outputs ${_output})
    endforeach()
    add_custom_target(man_pages ALL DEPENDS ${_man_outputs})
    install(FILES ${_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(WARNING "scdoc not found: the manual pages are not built (scripts/install-deps.sh installs it)")
endif()

# The user's documentation, laid out as in the source tree so that the
# README's links into docs/ hold; the developers' notes stay out.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${IMAGREX_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${IMAGREX_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png"
        PATTERN "man" EXCLUDE PATTERN "threads.md" EXCLUDE PATTERN "development.md" EXCLUDE)

# The Debian package: `cpack -G DEB` in the build folder, or ./run.sh --package.
set(CPACK_PACKAGE_NAME imagrex)
set(CPACK_PACKAGE_VENDOR "Tavrix")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "file recovery from virtual machine disk images")
set(CPACK_PACKAGE_DESCRIPTION
    "Tavrix Imagrex reads VDI, VHD, VHDX, VMDK, QCOW2 and raw disk images, finds\n"
    "their volumes (from the partition tables or by a sector scan) and recovers live,\n"
    "deleted and orphaned files from NTFS, FAT12/16/32, exFAT, ext2/3/4 and HFS+,\n"
    "or carves them by their signatures. It only ever reads the image.\n"
    "It comes as a desktop wizard (imagrex) and a command-line tool (imagrex-cli).")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "Tavrix <support@tavrix.example>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://www.tavrix.example/imagrex.html")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (Qt 6, PCRE2, ICU, zlib) as dpkg-shlibdeps
# finds them; the test tools are not linked into anything installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sleuthkit, qemu-utils")
set(CPACK_GENERATOR DEB)
include(CPack)
