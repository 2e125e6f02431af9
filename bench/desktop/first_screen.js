// The overview showing data: the quota meters or their empty state, and the week's figures.
const ready = () => document.querySelector("#overview-quota .meter, #overview-quota .empty") &&
  document.querySelector("#overview-usage .stats, #overview-usage .empty");
for (let i = 0; i < 20000 && !ready(); i++) await new Promise((r) => requestAnimationFrame(r));
if (!ready()) throw new Error("the overview showed no data");
return "shown";
