// SPDX-License-Identifier: MIT
// A browser storage area (storage.session, storage.local) held in memory, its data in view.
export function memoryArea(data = {}) {
    return {
        data,
        get: async (key) => (key === null ? {...data} : key in data ? {[key]: data[key]} : {}),
        set: async (items) => Object.assign(data, structuredClone(items)),
        remove: async (key) => { delete data[key]; },
    };
}
