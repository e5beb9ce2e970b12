# Helpers that run the build-time packer.

# embed_text(<out-var> <symbol> <file>): a text file as zelvora::packaged::<symbol>.
function(embed_text out_var symbol file)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND zelvora_pack text "${out}" ${symbol} "${file}"
    DEPENDS zelvora_pack "${file}" VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
