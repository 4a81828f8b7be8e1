// The program's own file and message dialogs.
import { invoke } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  multiple?: boolean;
  directory?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface MessageDialogOptions {
  title?: string;
  kind?: MessageKind;
  okLabel?: string;
  cancelLabel?: string;
}

/** A chosen path, the chosen paths when `multiple`, or null when cancelled. */
export function open(options: OpenDialogOptions & { multiple: true }): Promise<string[] | null>;
export function open(options?: OpenDialogOptions): Promise<string | null>;
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke('plugin:dialog|open', { options });
}

export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke('plugin:dialog|save', { options });
}

function show(message: string, options: MessageDialogOptions, buttons: 'Ok' | 'OkCancel' | 'YesNo'): Promise<string> {
  return invoke('plugin:dialog|message', {
    message,
    title: options.title,
    kind: options.kind ?? 'info',
    buttons,
    okButtonLabel: options.okLabel,
    cancelButtonLabel: options.cancelLabel,
  });
}

export async function message(text: string, options: MessageDialogOptions = {}): Promise<void> {
  await show(text, options, 'Ok');
}

/** Yes/No question; true for yes. */
export async function ask(text: string, options: MessageDialogOptions = {}): Promise<boolean> {
  return (await show(text, options, 'YesNo')) === 'Yes';
}

/** OK/Cancel question; true for OK. */
export async function confirm(text: string, options: MessageDialogOptions = {}): Promise<boolean> {
  return (await show(text, options, 'OkCancel')) === 'Ok';
}
