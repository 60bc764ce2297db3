// The pages' stylesheets, checked with Stylelint's recommended rules (errors:
// unknown properties and units, invalid colours, duplicates, empty blocks),
// not its stylistic ones: the sheets are written compact on purpose.
export default {
  extends: ["stylelint-config-recommended"],
};
