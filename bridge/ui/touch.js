// On a touch screen a fader does not jump to where a finger lands: the touch picks the fader up where it is, and
// a sideways drag moves it by as much as the finger moves along it. A vertical swipe still scrolls the page (the
// browser takes it and the pick-up ends unchanged). On a coarse pointer the range input itself takes no pointer
// (phone.css), so that its own jump never happens; the mouse and the keys drive it as before.

const SLOP_PX = 12; // a touch this far above or below the fader still picks it up

export function pickUpByTouch(row, input, driver, draw) {
  let drag = null;
  row.addEventListener("pointerdown", (e) => {
    if (e.pointerType !== "touch" || input.disabled || drag) return;
    const r = input.getBoundingClientRect();
    if (e.clientX < r.left || e.clientX > r.right || e.clientY < r.top - SLOP_PX || e.clientY > r.bottom + SLOP_PX)
      return;
    drag = { id: e.pointerId, x: e.clientX, from: driver.fraction(), width: Math.max(1, r.width), moved: false };
    driver.hold();
  });
  row.addEventListener("pointermove", (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    const f = Math.min(1, Math.max(0, drag.from + (e.clientX - drag.x) / drag.width));
    drag.moved = true;
    draw(f); // the finger holds the thumb; the text stays the host's
    driver.drag(f);
  });
  const end = (e) => {
    if (!drag || e.pointerId !== drag.id) return;
    drag = null;
    driver.release();
  };
  row.addEventListener("pointerup", end);
  row.addEventListener("pointercancel", end);
}
