import { greeting } from "./greeting-9d2c4b80.js";
document.getElementById("app").textContent = greeting;
document.title = "Korvel: " + greeting;
