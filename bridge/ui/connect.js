// The "connect another device" panel: the page's addresses on the bridge's machine, as links and as a QR code
// that a phone's camera opens. The bridge lists them (connect.json); a build without a QR encoder lists the
// addresses alone.

const SVG = "http://www.w3.org/2000/svg";
const QUIET = 4; // modules of light around the code, as scanners expect

// One <svg> of the code: a dark path over a light square, crisp at any size.
export function qrSvg(rows) {
  const n = rows.length + 2 * QUIET;
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("viewBox", `0 0 ${n} ${n}`);
  svg.setAttribute("shape-rendering", "crispEdges");
  svg.setAttribute("class", "qr");
  const back = document.createElementNS(SVG, "rect");
  back.setAttribute("width", n);
  back.setAttribute("height", n);
  back.setAttribute("fill", "#fff");
  svg.append(back);
  let d = "";
  rows.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) if (row[x] === "1") d += `M${x + QUIET} ${y + QUIET}h1v1h-1z`;
  });
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("d", d);
  path.setAttribute("fill", "#000");
  svg.append(path);
  return svg;
}

export function setUpConnectPanel(button, dialog) {
  const list = dialog.querySelector(".urls");
  const code = dialog.querySelector(".code");
  const show = (info) => {
    list.replaceChildren();
    code.replaceChildren();
    const codes = new Map((info.qr || []).map((q) => [q.url, q.rows]));
    const pick = (url) => {
      code.replaceChildren();
      const rows = codes.get(url);
      if (rows) code.append(qrSvg(rows));
      code.dataset.url = rows ? url : "";
      for (const li of list.children) li.classList.toggle("chosen", li.dataset.url === url);
    };
    for (const url of info.urls || []) {
      const li = document.createElement("li");
      li.dataset.url = url;
      const a = document.createElement("a");
      a.href = url;
      a.textContent = url;
      a.addEventListener("click", (e) => {
        e.preventDefault(); // a tap chooses the code to show; the address is there to read or copy
        pick(url);
      });
      li.append(a);
      list.append(li);
    }
    if (!(info.urls || []).length) list.textContent = "The bridge serves this machine alone (loopback).";
    if (info.urls && info.urls.length) pick(info.urls[0]);
  };
  button.addEventListener("click", async () => {
    try {
      const response = await fetch("connect.json", { cache: "no-store" });
      if (!response.ok) throw new Error(`${response.status}`);
      show(await response.json());
    } catch (e) {
      list.textContent = `The bridge did not say its addresses (${e.message}).`;
    }
    dialog.showModal();
  });
  dialog.addEventListener("click", (e) => {
    if (e.target === dialog) dialog.close(); // a tap beside the panel closes it
  });
}
