// Stand-in page until the real interface is built: it shows that the window, the asset scheme
// and the command bridge work by asking the backend for the application information.
const pending = new Map();
let nextId = 1;

window.__qvIpcReceive = (frameText) => {
  const frame = JSON.parse(frameText);
  if (frame.type !== 'answer') return;
  const call = pending.get(frame.id);
  if (!call) return;
  pending.delete(frame.id);
  if (frame.ok) call.resolve(frame.value);
  else call.reject(frame.error);
};

function invoke(cmd, args) {
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    window.webkit.messageHandlers.qv.postMessage(
      JSON.stringify({ type: 'invoke', id, cmd, args: JSON.stringify(args ?? {}) }));
  });
}

const status = document.getElementById('status');
invoke('app_info', {})
  .then((info) => {
    status.textContent = `Version ${info.version ?? '?'} — the page is a placeholder.`;
    status.dataset.state = 'ready';
  })
  .catch((error) => {
    const text = typeof error === 'string' ? error : (error && error.message) || 'unknown error';
    status.textContent = `The backend answered: ${text}`;
    status.dataset.state = 'error';
  });
