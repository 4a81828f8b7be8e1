// Window commands for the front end's own title bar (the window has no frame).
import { invoke } from './core';

export const appWindow = {
  minimize: () => invoke<void>('plugin:window|minimize'),
  toggleMaximize: () => invoke<void>('plugin:window|toggle_maximize'),
  isMaximized: () => invoke<boolean>('plugin:window|is_maximized'),
  close: () => invoke<void>('plugin:window|close'),
  startDragging: () => invoke<void>('plugin:window|start_dragging'),
  setTitle: (value: string) => invoke<void>('plugin:window|set_title', { value }),
};
