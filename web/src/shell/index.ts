export * from './core';
export * as events from './event';
export * as dialog from './dialog';
export { appWindow } from './window';
export { openUrl } from './opener';
