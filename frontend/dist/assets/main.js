// Stand-in for the real front end: draws the title bar, shows the version, a bridge check and
// the live sync and update status. The real front end is built elsewhere and replaces this
// folder.
const bridge = window.__KELMO__;
const show = (id, text) => { document.getElementById(id).textContent = text; };

fetch('/version.json')
  .then((r) => r.json())
  .then((v) => show('version', v.version))
  .catch((e) => show('version', `unavailable: ${e}`));

bridge.invoke('greet', { name: 'Kelmo' })
  .then((answer) => show('bridge', answer))
  .catch((error) => show('bridge', `error: ${error}`));

bridge.listen('sync-status', (e) => show('sync-status', JSON.stringify(e.payload)));
// The update status is asked for once, since its event may have gone out before this page
// listened, and then followed through the event; an event that comes before the answer is the
// newer of the two.
let updateEventSeen = false;
bridge.listen('update-status', (e) => {
  updateEventSeen = true;
  show('update-status', JSON.stringify(e.payload));
});
bridge.invoke('update_status')
  .then((status) => { if (!updateEventSeen) show('update-status', JSON.stringify(status)); })
  .catch((error) => { if (!updateEventSeen) show('update-status', `error: ${error}`); });

for (const action of ['minimize', 'maximize', 'close']) {
  const command = action === 'maximize' ? 'toggle_maximize' : action;
  document.getElementById(action).addEventListener('click', () => {
    bridge.invoke(`plugin:window|${command}`).catch((error) => console.warn(error));
  });
}
document.querySelector('[data-kelmo-drag-region]').addEventListener('mousedown', (e) => {
  if (e.button === 0) bridge.invoke('plugin:window|start_dragging').catch(() => {});
});
