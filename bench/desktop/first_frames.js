// The overview's first frames: the time of every animation frame from the start of this script
// (the page's load) until the quota and the week's figures are shown, in milliseconds since the
// page's origin, and the frame that showed them. A long gap is a frame the page held.
const ready = () => document.querySelector("#overview-quota .meter, #overview-quota .empty") &&
  document.querySelector("#overview-usage .stats, #overview-usage .empty");
const frames = [Math.round(performance.now())];
for (let i = 0; i < 20000 && !ready(); i++) {
  await new Promise((r) => requestAnimationFrame(r));
  frames.push(Math.round(performance.now()));
}
if (!ready()) throw new Error("the overview showed no data");
return JSON.stringify({ frames, shown: frames[frames.length - 1] });
