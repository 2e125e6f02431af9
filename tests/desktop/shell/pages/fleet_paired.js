// mulvo: yes
// sshd: yes
// stdout: {"here":{"marked":true,"state":"Up to date"},"loop":{"name":"Loop","state":"Up to date"},"account":"Codex · dev@example.com","chips":["Loop ● 14%"]}
// The fleet view asks the paired machine over SSH when the user asks: the machine's row says it
// answered, and the Codex login kept on that machine shows, marked active there, with the lowest
// window its own quota cache holds (the 7-day one, 14% left).
const button = (root, text) => [...root.querySelectorAll("button")].find((b) => b.textContent.trim() === text);
(await until(() => document.querySelector("[data-screen=accounts]"), "the sidebar")).click();
const section = await until(() => document.querySelector("#accounts-fleet"), "the fleet section");
(await until(() => button(section, "Ask all machines"), "the ask button")).click();
const tables = await until(() => { const t = section.querySelectorAll("table.data-table"); return t.length === 2 && t; }, "both tables", 40);
// This computer's row goes by the computer's own name: only its mark is checked.
const [here, loop] = [...tables[0].querySelectorAll("tbody tr")].map((tr) =>
  [tr.querySelector("th"), tr.querySelector(".state").textContent]);
const account = tables[1].querySelector("tbody tr");
return {
  here: { marked: here[0].querySelector(".dim")?.textContent === " (this computer)", state: here[1] },
  loop: { name: loop[0].firstChild.textContent, state: loop[1] },
  account: account.querySelector("th").textContent,
  chips: [...account.querySelectorAll(".chip")].map((c) => c.textContent.trim()),
};
