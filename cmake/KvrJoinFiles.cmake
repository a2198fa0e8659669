# cmake -DOUT=<file> -DIN=<a|b|...> -P KvrJoinFiles.cmake: OUT becomes the files of IN joined in order.
string(REPLACE "|" ";" IN "${IN}")
file(WRITE ${OUT} "")
foreach(f ${IN})
  file(READ ${f} text)
  file(APPEND ${OUT} "${text}")
endforeach()
