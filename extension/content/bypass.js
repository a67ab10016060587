// SPDX-License-Identifier: MIT
// Tells the extension when a link is clicked with the bypass key held, so that the download
// it starts is left to the browser.
(() => {
    const api = globalThis.browser ?? globalThis.chrome;
    let key = 'alt';
    const read = (settings) => { key = settings?.bypassKey ?? 'alt'; };
    api.storage.local.get('settings').then((stored) => read(stored.settings), () => {});
    api.storage.onChanged.addListener((changes, area) => {
        if (area === 'local' && changes.settings) {
            read(changes.settings.newValue);
        }
    });
    const held = (event) => ({alt: event.altKey, shift: event.shiftKey, ctrl: event.ctrlKey, meta: event.metaKey})[key];
    // Firefox does nothing on a click with Alt held (it would save the link only with a pref
    // set), so there the extension follows the link itself once the bypass is noted.
    const follows = typeof globalThis.browser !== 'undefined';
    const note = (event) => {
        if (key === 'none' || !held(event)) {
            return;
        }
        const link = event.target?.closest?.('a[href], area[href]');
        const follow = follows && event.type === 'click' && link && /^https?:/.test(link.href);
        if (follow) {
            event.preventDefault();
        }
        try {
            const noted = api.runtime.sendMessage({type: 'bypass', url: link ? link.href : ''});
            noted.catch(() => {}).finally(() => {
                if (follow) {
                    location.assign(link.href);
                }
            });
        } catch (_) {
            // The extension was reloaded; this page's script is left over.
        }
    };
    for (const type of ['mousedown', 'click', 'auxclick']) {
        addEventListener(type, note, true);
    }
})();
