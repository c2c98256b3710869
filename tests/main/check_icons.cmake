# Fails when the committed icon images differ from what zorvan_icon_tool makes of the embedded icon.
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${TOOL} icons ${OUT} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "zorvan_icon_tool failed: ${result}")
endif()
foreach(name zorvan-16.png zorvan-20.png zorvan-24.png zorvan-32.png zorvan-40.png zorvan-48.png zorvan-64.png
             zorvan-96.png zorvan-128.png zorvan-256.png zorvan.ico)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/${name} ${COMMITTED}/${name} RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "assets/icons/${name} is stale: run zorvan_icon_tool icons assets/icons")
  endif()
endforeach()
