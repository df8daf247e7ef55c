export const util = "u";
