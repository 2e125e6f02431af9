// stdout: {"title":"Welcome to Quillmore","steps":["Add an account","Pair a device","Open a terminal"],"firstStepScreen":"accounts","listed":false,"addDialog":{"dialog":"Add an account"}}
// A fresh home opens on the welcome screen with the first steps; each leads to its screen, and
// the welcome screen is not listed among the screens. "Add an account" opens the add dialog.
const welcome = await until(() => document.querySelector("[data-testid=welcome]"), "the welcome screen");
const out = { title: welcome.querySelector("h1").textContent };
out.steps = [...welcome.querySelectorAll(".welcome-step button")].map((b) => b.textContent);
welcome.querySelector(".welcome-step button").click();
await until(() => document.querySelector("[data-testid=accounts]"), "the accounts screen");
out.firstStepScreen = document.querySelector("[aria-current=page]").dataset.screen;
out.listed = !!document.querySelector("nav [data-screen=welcome]");
const dialog = await until(() => document.querySelector("[role=dialog] h2"), "the add dialog");
out.addDialog = { dialog: dialog.textContent };
return out;
