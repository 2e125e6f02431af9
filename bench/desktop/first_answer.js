return await tamberly.invoke("plugin:app|name", {});
