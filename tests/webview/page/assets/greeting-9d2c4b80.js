export const greeting = "modules loaded";
