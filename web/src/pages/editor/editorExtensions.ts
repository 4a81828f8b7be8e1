// The editor's document model: the starter kit, book images shown from the
// book's own files, and the class names (drop caps and the like) kept on
// paragraphs and headings so that saving does not strip them.
import { Extension } from '@tiptap/core';
import StarterKit from '@tiptap/starter-kit';
import Image from '@tiptap/extension-image';

export type ImageResolver = (src: string) => Promise<string | null>;

const KeepClass = Extension.create({
  name: 'keepClass',
  addGlobalAttributes() {
    return [{
      types: ['paragraph', 'heading', 'blockquote'],
      attributes: {
        class: {
          default: null,
          parseHTML: (el: HTMLElement) => el.getAttribute('class'),
          renderHTML: (attrs: Record<string, unknown>) => (attrs.class ? { class: attrs.class } : {}),
        },
      },
    }];
  },
});

// The document keeps src="assets/…" as stored; only the view shows the
// picture, read from the book.
function bookImage(resolve: ImageResolver) {
  return Image.extend({
    addNodeView() {
      return ({ node }) => {
        const img = document.createElement('img');
        img.alt = String(node.attrs.alt ?? '');
        const src = String(node.attrs.src ?? '');
        void resolve(src).then((url) => {
          if (url) img.src = url;
        });
        return { dom: img };
      };
    },
  }).configure({ inline: false, allowBase64: true });
}

export function editorExtensions(resolve: ImageResolver) {
  return [StarterKit.configure({ heading: { levels: [1, 2, 3, 4] } }), KeepClass, bookImage(resolve)];
}
