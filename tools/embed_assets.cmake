# kelmo_embed_assets(<name> <folder> <out-var>): packs every file of <folder> with
# kelmo_pack_assets and sets <out-var> to the generated sources, which define
# `const kelmo::shell::AssetTable& kelmo::assets::<name>()`. The packer reruns whenever a file
# of the folder changes, is added or is removed (the glob is checked at build time).
function(kelmo_embed_assets name folder out_var)
  set(out_dir ${CMAKE_BINARY_DIR}/generated/assets)
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
  add_custom_command(
    OUTPUT ${out_dir}/${name}.S ${out_dir}/${name}.cpp ${out_dir}/${name}.blob
    COMMAND kelmo_pack_assets ${folder} ${out_dir} ${name}
    DEPENDS kelmo_pack_assets ${inputs}
    COMMENT "Packing ${folder} into the asset table ${name}"
    VERBATIM)
  # The assembler file pulls the blob in with .incbin, which no dependency scanner sees.
  set_source_files_properties(${out_dir}/${name}.S PROPERTIES OBJECT_DEPENDS ${out_dir}/${name}.blob)
  set(${out_var} ${out_dir}/${name}.S ${out_dir}/${name}.cpp PARENT_SCOPE)
endfunction()
