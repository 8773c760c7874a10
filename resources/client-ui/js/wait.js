// A wait the person can see: what is going on, for how long so far, and a way to stop waiting.
// Every long wait on the pages goes through here, so none of them is a still page.

import { h } from './dom.js';

// "8 s", "1 min 05 s": the time a wait has run so far.
export function elapsedText(ms) {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  if (seconds < 60) return `${seconds} s`;
  const rest = String(seconds % 60).padStart(2, '0');
  return `${Math.floor(seconds / 60)} min ${rest} s`;
}

export class Wait {
  // `onCancel` null: the wait cannot be stopped from the page (the work ends on its own).
  constructor(id, stage, onCancel = null) {
    this.started = Date.now();
    this.stageEl = h('span', { class: 'wait-stage' }, stage);
    this.timeEl = h('span', { class: 'wait-time muted' }, elapsedText(0));
    this.cancelEl = onCancel
      ? h('button', { class: 'link wait-cancel', onclick: () => { this.stop(); onCancel(); } }, 'Cancel')
      : null;
    this.el = h('p', { id, class: 'wait', role: 'status' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }),
      this.stageEl, ' ', this.timeEl, this.cancelEl);
    this.timer = setInterval(() => this.tick(), 1000);
  }
  // The stage of the work, and its own count of the time when it keeps one.
  setStage(stage, elapsedMs) {
    this.stageEl.textContent = stage;
    if (typeof elapsedMs === 'number' && elapsedMs >= 0) this.started = Date.now() - elapsedMs;
    this.tick();
  }
  tick() {
    this.timeEl.textContent = elapsedText(Date.now() - this.started);
  }
  stop() {
    clearInterval(this.timer);
    this.timer = null;
    if (this.cancelEl) this.cancelEl.hidden = true;
  }
  get running() {
    return this.timer !== null;
  }
}
